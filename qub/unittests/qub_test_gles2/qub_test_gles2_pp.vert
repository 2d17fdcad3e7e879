// Full-window rectangle with its texture coordinates.
attribute vec3 position;
attribute vec2 inputtexcoord;
varying vec2 texcoord;

void main()
{
    texcoord = inputtexcoord;
    gl_Position = vec4(position.xy, 0.0, 1.0);
}
