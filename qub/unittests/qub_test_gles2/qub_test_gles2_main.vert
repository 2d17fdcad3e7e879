// The cube, turned by "t" about the y and x axes and scaled by "s".
attribute vec3 position;
uniform float t;
uniform float s;

void main()
{
    float a = t * 2.0;
    float b = t * 1.3;
    vec3 p = vec3(position.x * cos(a) + position.z * sin(a), position.y,
                  position.z * cos(a) - position.x * sin(a));
    p = vec3(p.x, p.y * cos(b) - p.z * sin(b), p.z * cos(b) + p.y * sin(b));
    gl_Position = vec4(p * s, 1.0);
}
